// Split states of the tensors of meta buffers: weights ask the meta device's
// callback, every other tensor derives its state from its sources by the
// rule of its operator. States are cached per buffer.

#include "dade-backend-meta-impl.h"

#include <stdint.h>
#include <string.h>

#include <string>

// ---------------------------------------------------------------------------
// Basics
// ---------------------------------------------------------------------------

const char * dade_backend_meta_split_axis_name(enum dade_backend_meta_split_axis axis) {
    switch (axis) {
        case DADE_BACKEND_SPLIT_AXIS_0:        return "0";
        case DADE_BACKEND_SPLIT_AXIS_1:        return "1";
        case DADE_BACKEND_SPLIT_AXIS_2:        return "2";
        case DADE_BACKEND_SPLIT_AXIS_3:        return "3";
        case DADE_BACKEND_SPLIT_AXIS_MIRRORED: return "MIRRORED";
        case DADE_BACKEND_SPLIT_AXIS_PARTIAL:  return "PARTIAL";
        case DADE_BACKEND_SPLIT_AXIS_NONE:     return "NONE";
        case DADE_BACKEND_SPLIT_AXIS_UNKNOWN:  return "UNKNOWN";
    }
    // Reached when the value matches none of the names above, for example a number cast to the
    // enum; it aborts rather than return a null string.
    DADE_ABORT("fatal error");
}

// Clearing the whole record first sets all extents to 0, so a rule can return just an axis and a
// repeat count and leave the per-device shares to fill_extents. One segment repeated once is the
// plain, unsegmented form.
struct dade_backend_meta_split_state dade_backend_meta_split_state_make(enum dade_backend_meta_split_axis axis) {
    struct dade_backend_meta_split_state s;
    memset(&s, 0, sizeof(s));
    s.axis       = axis;
    s.nr[0]      = 1;
    s.n_segments = 1;
    return s;
}

// Extents are stored segment by segment, with n_bufs entries in a row for each segment. With two
// devices, ne = {4, 4, 2, 6} and nr = {3, 1}, device 0 holds 4*3 + 2*1 = 14 and device 1 holds 4*3
// + 6*1 = 18. A state without segments gives 0.
int64_t dade_backend_meta_split_extent(const struct dade_backend_meta_split_state & state, size_t n_bufs, size_t j) {
    int64_t sum = 0;
    // The clamp keeps the index inside the extent array even when the segment count is out of
    // range.
    const uint32_t n_seg = state.n_segments <= DADE_BACKEND_META_MAX_SEGMENTS ? state.n_segments : DADE_BACKEND_META_MAX_SEGMENTS;
    for (uint32_t s = 0; s < n_seg; s++) {
        sum += state.ne[s * n_bufs + j] * (int64_t) state.nr[s];
    }
    return sum;
}

// Compares the axis and the total per device, not the segment layout: an extent of 2 repeated 3
// times equals an extent of 6 repeated once. Callers that need the same interleaving cannot rely
// on this test.
static bool states_equal(const struct dade_backend_meta_split_state & a,
                               const struct dade_backend_meta_split_state & b, size_t n_bufs) {
    if (a.axis != b.axis) {
        return false;
    }
    for (size_t j = 0; j < n_bufs; j++) {
        if (dade_backend_meta_split_extent(a, n_bufs, j) != dade_backend_meta_split_extent(b, n_bufs, j)) {
            return false;
        }
    }
    return true;
}

// Looks at the buffer of the view's source, not at the tensor's own buffer. A null tensor, a
// tensor that is no view and a source without a buffer all give false.
bool dade_backend_meta_is_host_view(const struct dade_tensor * tensor) {
    return tensor != NULL && tensor->view_src != NULL && tensor->view_src->buffer != NULL &&
           dade_backend_buffer_is_host(tensor->view_src->buffer);
}

// Start of the byte range that the split cache copies and compares, running from the type field
// through the extra pointer. Pointers inside it are compared by value, so a change within a source
// tensor does not show up in the record of its consumer.
static const unsigned char * record_of(const struct dade_tensor * tensor) {
    return (const unsigned char *) tensor + offsetof(struct dade_tensor, type);
}

// ---------------------------------------------------------------------------
// Operator rules
// ---------------------------------------------------------------------------

namespace {

typedef struct dade_backend_meta_split_state split_state;

// Input of one rule. src_ss runs parallel to tensor->src; slots without a source, or where the
// tensor is its own source, hold UNKNOWN. assume_reduced concerns the tensor itself, since the
// source states are determined as already reduced.
struct rule_input {
    const struct dade_tensor * tensor;
    split_state                src_ss[DADE_MAX_SRC];
    size_t                     n_bufs;
    bool                       assume_reduced;
};

}  // namespace

static split_state make(enum dade_backend_meta_split_axis axis) {
    return dade_backend_meta_split_state_make(axis);
}

// Demands that all sources agree and hands on the state of the first one, segments included. With
// refuse_dims, agreement on a split dimension is refused as well, which leaves the operators that
// use it with states such as MIRRORED.
static split_state rule_generic(const rule_input & in, bool refuse_dims) {
    split_state ret = make(DADE_BACKEND_SPLIT_AXIS_NONE);
    bool first = true;
    bool ok    = true;
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        const struct dade_tensor * src = in.tensor->src[i];
        // A tensor listed as its own source carries the placeholder state UNKNOWN, which would
        // spoil the comparison with the real sources.
        if (src == NULL || src == in.tensor) {
            continue;
        }
        if (first) {
            ret   = in.src_ss[i];
            first = false;
        } else if (!states_equal(ret, in.src_ss[i], in.n_bufs)) {
            ok = false;
        }
    }
    // Disagreement, no usable source and a refused dimension split all become UNKNOWN, so the
    // single check below stops them all. Without any source, ret is still NONE here.
    if (!ok || ret.axis == DADE_BACKEND_SPLIT_AXIS_NONE || (refuse_dims && dade_backend_meta_axis_is_dim(ret.axis))) {
        ret.axis = DADE_BACKEND_SPLIT_AXIS_UNKNOWN;
    }
    DADE_ASSERT(ret.axis != DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
    return ret;
}

static split_state rule_arithmetic(const rule_input & in) {
    const struct dade_tensor * t = in.tensor;
    const split_state & s0 = in.src_ss[0];
    const split_state & s1 = in.src_ss[1];
    const auto a0 = s0.axis;
    const auto a1 = s1.axis;
    // Broadcasting case: source 1 has size 1 along the split dimension and is whole on each
    // device, so a device can apply it to its own share. For example, {8, 4} split on axis 0
    // combined with a mirrored {1, 4} stays split on axis 0. The axis test must come first,
    // because a0 indexes ne.
    if (dade_backend_meta_axis_is_dim(a0) && t->src[1] != NULL && t->src[1]->ne[a0] == 1 &&
        a1 == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
        return s0;
    }
    // With a mirrored third source the first two are matched by axis alone. If both are split,
    // fill_extents compares their per-device shares afterwards.
    if (t->src[2] != NULL && in.src_ss[2].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
        if (a0 == a1 || (a0 == DADE_BACKEND_SPLIT_AXIS_MIRRORED && a1 == DADE_BACKEND_SPLIT_AXIS_PARTIAL)) {
            return s0;
        }
        return rule_generic(in, false);
    }
    const split_state * src_ss = in.src_ss;
    const struct dade_tensor * tensor = t;
    // A third source that is not mirrored ends here; two-source operators pass on to the generic
    // agreement test.
    DADE_ASSERT(tensor->src[2] == nullptr || src_ss[2].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    return rule_generic(in, false);
}

// Joining works device by device as long as it does not happen along the split dimension: there,
// the pieces of the second source would land between the shares of the first instead of after
// them.
static split_state rule_concat(const rule_input & in) {
    const int concat_axis = in.tensor->op_params[0];
    const split_state * src_ss = in.src_ss;
    const auto a0 = src_ss[0].axis;
    const auto a1 = src_ss[1].axis;
    if (a0 == DADE_BACKEND_SPLIT_AXIS_MIRRORED && dade_backend_meta_axis_is_dim(a1)) {
        DADE_ASSERT(concat_axis != src_ss[1].axis);
        return src_ss[1];
    }
    if (a1 == DADE_BACKEND_SPLIT_AXIS_MIRRORED && dade_backend_meta_axis_is_dim(a0)) {
        DADE_ASSERT(concat_axis != src_ss[0].axis);
        return src_ss[0];
    }
    // Also covers two mirrored sources. Two sources split along the joined dimension fall through
    // to the generic rule, which refuses them.
    if (a0 == a1 && (int) a0 != concat_axis) {
        return src_ss[0];
    }
    return rule_generic(in, true);
}

// Maps the split of the two factors to the split of the product. Dimension 0 is the one summed
// over, dimension 1 of source 0 becomes dimension 0 of the result, and dimensions 2 and 3 keep
// their place. Other combinations abort with both tensor names.
static split_state rule_mul_mat(const rule_input & in) {
    const split_state * src_ss = in.src_ss;
    const auto a0 = src_ss[0].axis;
    const auto a1 = src_ss[1].axis;
    auto split_states_equal = [&](const split_state & a, const split_state & b) { return states_equal(a, b, in.n_bufs); };
    // The summed dimension is divided, so each device gets a sum over its own part. With 64
    // entries shared 40 and 24, the true value is the sum of the two device results: PARTIAL until
    // that addition is done, MIRRORED for a caller that assumes it was. Both factors need the same
    // shares, or the entries would not pair up.
    if (a0 == DADE_BACKEND_SPLIT_AXIS_0 && a1 == DADE_BACKEND_SPLIT_AXIS_0) {
        DADE_ASSERT(split_states_equal(src_ss[0], src_ss[1]));
        return make(in.assume_reduced ? DADE_BACKEND_SPLIT_AXIS_MIRRORED : DADE_BACKEND_SPLIT_AXIS_PARTIAL);
    }
    if (a0 == DADE_BACKEND_SPLIT_AXIS_1 && a1 == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
        // The copied extents are not final: fill_extents overwrites them with totals, which is why
        // the segments are collapsed to one here. A source 0 with 100 indices in dimension 1,
        // shared 60 and 40, gives a result whose dimension 0 is shared 60 and 40.
        split_state ret = src_ss[0];
        ret.axis       = DADE_BACKEND_SPLIT_AXIS_0;
        ret.nr[0]      = 1;
        ret.n_segments = 1;
        return ret;
    }
    // Source 0 is whole everywhere, so a device can compute exactly the part of the result that
    // belongs to its share of source 1.
    if (a0 == DADE_BACKEND_SPLIT_AXIS_MIRRORED && a1 == DADE_BACKEND_SPLIT_AXIS_1) {
        return src_ss[1];
    }
    if (a0 == DADE_BACKEND_SPLIT_AXIS_MIRRORED && a1 == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
        return make(DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    }
    if ((a0 == DADE_BACKEND_SPLIT_AXIS_2 || a0 == DADE_BACKEND_SPLIT_AXIS_3) && a1 == a0) {
        DADE_ASSERT(split_states_equal(src_ss[0], src_ss[1]));
        return src_ss[0];
    }
    if ((a0 == DADE_BACKEND_SPLIT_AXIS_2 || a0 == DADE_BACKEND_SPLIT_AXIS_3) && a1 == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
        return src_ss[0];
    }
    const struct dade_tensor * t = in.tensor;
    DADE_ABORT("unsupported mul_mat split states: node=%s src0=%s axis=%d src1=%s axis=%d", t->name, t->src[0]->name,
               (int) a0, t->src[1]->name, (int) a1);
}

// Reshape of source 0 onto the tensor: where the source's split dimension
// lands in the new shape.
static split_state rule_reshape(const rule_input & in) {
    const struct dade_tensor * T = in.tensor;
    const struct dade_tensor * S = T->src[0];
    const split_state * src_ss = in.src_ss;
    const split_state & s = src_ss[0];
    const auto a = s.axis;
    if (a == DADE_BACKEND_SPLIT_AXIS_MIRRORED || a == DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
        return s;
    }
    if (!dade_backend_meta_axis_is_dim(a)) {
        DADE_ABORT("fatal error");
    }
    // blk counts the elements from the start of the tensor up to the end of one pass over the
    // split dimension. In memory order the split pattern repeats with this period, and that is
    // what survives a reshape.
    int64_t blk = 1;
    for (int k = 0; k <= (int) a; k++) {
        blk *= S->ne[k];
    }
    if (s.n_segments == 1) {
        // The repeat count is a divisor on the next line. Dividing gives the period of a single
        // repeat: {512, 10} split on axis 0 with 4 repeats has a period of 128, so reshaping it to
        // {128, 4, 10} gives axis 0 with one repeat.
        DADE_ASSERT(s.nr[0] != 0);
        blk /= s.nr[0];
        // A plain split of the outermost dimension stays outermost. {8, 6} shared 4 and 2 on axis
        // 1 becomes, as {8, 2, 3}, a split of axis 2 shared 2 and 1. Shares of 3 and 3 would not
        // divide evenly and are stopped in fill_extents.
        if ((int) a == dade_n_dims(S) - 1 && s.nr[0] == 1) {
            return make((enum dade_backend_meta_split_axis) (dade_n_dims(T) - 1));
        }
        // When every device has either the full dimension 0 or none of it, the split can move to
        // dimension 1, which has size 1. Shares of 64 and 0 out of 64 then become 1 and 0 indices,
        // so a device holds the whole row or nothing.
        if (a == DADE_BACKEND_SPLIT_AXIS_0 && T->ne[0] == S->ne[0] && T->ne[1] == 1 && s.nr[0] == 1) {
            bool all_whole = true;
            for (size_t j = 0; j < in.n_bufs; j++) {
                all_whole = all_whole && (s.ne[j] == 0 || s.ne[j] == T->ne[0]);
            }
            if (all_whole) {
                return make(DADE_BACKEND_SPLIT_AXIS_1);
            }
        }
    }
    // P grows to the element count of dimensions 0 to g; the first g at which it is a multiple of
    // blk takes the split. {4096, 10} split on axis 0 and reshaped to {128, 32, 10} gives P = 128,
    // then 4096, so the split lands on axis 1.
    int64_t P = 1;
    for (int g = 0; g < DADE_MAX_DIMS; g++) {
        P *= T->ne[g];
        if (blk != 0 && P % blk == 0) {
            split_state ret = make((enum dade_backend_meta_split_axis) g);
            // Several blocks may fit into dimension g, and the pattern then repeats. {128, 4, 10}
            // split on axis 0 and merged to {512, 10} has blk = 128 and P = 512, so nr is 4;
            // shares of 64 and 64 stay 64 each, repeated 4 times.
            ret.nr[0] = (uint32_t) (P / blk);
            return ret;
        }
        // Dimension g reaches past the end of a block without holding a whole number of them. This
        // is accepted for one plain run alone, and fill_extents still requires that the shares
        // divide evenly.
        if (P > blk) {
            DADE_ASSERT(src_ss[0].n_segments == 1);
            DADE_ASSERT(src_ss[0].nr[0] == 1);
            return make((enum dade_backend_meta_split_axis) g);
        }
    }
    DADE_ABORT("shape mismatch for %s", dade_op_name(T->op));
}

// Byte span of the dimensions of t other than skip (those with 2 or more
// indices).
static size_t span_without(const struct dade_tensor * t, int skip) {
    // The sum is the distance to the start of the last element, without that element's own size,
    // so callers compare it with a strict less-than. For ne = {4, 3}, nb = {4, 16} and skip = 1 it
    // is 3*4 = 12.
    size_t span = 0;
    for (int k = 0; k < DADE_MAX_DIMS; k++) {
        if (k != skip && t->ne[k] >= 2) {
            span += (size_t) (t->ne[k] - 1) * t->nb[k];
        }
    }
    return span;
}

// Finds the view's dimension that walks the source's split dimension by comparing byte strides.
// The cases go from simple layouts to permuted ones, and their order matters: later ones rely on
// the earlier ones having returned. A layout that fits none aborts.
static split_state rule_view(const rule_input & in) {
    const struct dade_tensor * T = in.tensor;
    const struct dade_tensor * S = T->src[0];
    const split_state & s = in.src_ss[0];
    const auto a = s.axis;

    // Without gaps on either side the strides follow from the shapes, so the view is handled as a
    // reshape.
    if (dade_is_contiguous(T) && dade_is_contiguous(S)) {
        return rule_reshape(in);
    }

    bool same_layout = true;
    for (int k = 0; k < DADE_MAX_DIMS; k++) {
        // A dimension of size 1 on both sides is never stepped along, so differing strides there
        // are ignored.
        same_layout = same_layout && (T->nb[k] == S->nb[k] || (T->ne[k] == 1 && S->ne[k] == 1));
    }
    if (same_layout) {
        // The axis carries over even if the view is narrower than its source; fill_extents scales
        // the shares to the view's size.
        return s;
    }

    // Axis 3 is left out because the cases below read nb[a + 1], and nb has no entry after the one
    // for dimension 3.
    const bool a_low = a == DADE_BACKEND_SPLIT_AXIS_0 || a == DADE_BACKEND_SPLIT_AXIS_1 || a == DADE_BACKEND_SPLIT_AXIS_2;

    if (!dade_is_permuted(T) && !dade_is_permuted(S) && a_low) {
        for (int k = 0; k < 3; k++) {
            // nb[k + 1] is where dimension k ends, so the matching k ends where the source's split
            // dimension ends. A source with nb = {4, 128} split on axis 0 and viewed as {4, 4, 10}
            // with nb = {4, 16, 128} gives k = 1: the dimension was cut in two and the split goes
            // to its outer part.
            if (T->nb[k + 1] == S->nb[a + 1]) {
                return make((enum dade_backend_meta_split_axis) k);
            }
        }
        DADE_ABORT("fatal error");
    }

    if (dade_is_permuted(T) && !dade_is_permuted(S) && a_low) {
        for (int k = 0; k < DADE_MAX_DIMS; k++) {
            // A candidate must step by at least one index of the split dimension and run exactly
            // to that dimension's end. Dimensions of size 1 carry no layout information and cannot
            // qualify.
            if (T->ne[k] == 1 || T->nb[k] < S->nb[a] || T->nb[k] * (size_t) T->ne[k] != S->nb[a + 1]) {
                continue;
            }
            bool others_ok = true;
            for (int m = 0; m < DADE_MAX_DIMS; m++) {
                if (m == k || T->ne[m] == 1) {
                    continue;
                }
                // Each other dimension must either fit inside one step of k or jump by whole
                // blocks of the source's split dimension. Otherwise it would cross from one
                // device's share into another's. If no k qualifies, the cases below get their
                // turn.
                others_ok = others_ok && ((size_t) T->ne[m] * T->nb[m] <= T->nb[k] || T->nb[m] % S->nb[a + 1] == 0);
            }
            if (others_ok) {
                return make((enum dade_backend_meta_split_axis) k);
            }
        }
    }

    if (a == DADE_BACKEND_SPLIT_AXIS_MIRRORED || a == DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
        return s;
    }

    // Last resort for permuted sources: the view must have the same offset as its source and
    // contain a dimension of the same size and stride as the split one.
    if (dade_backend_meta_axis_is_dim(a) && T->view_offs == S->view_offs) {
        // The other dimensions fit inside one step of the split dimension, which makes it the
        // outermost in memory. A device's share is then one continuous range of bytes; the same is
        // required of the view below.
        DADE_ASSERT(span_without(S, a) < S->nb[a]);
        for (int k = 0; k < DADE_MAX_DIMS; k++) {
            if (T->ne[k] == S->ne[a] && T->nb[k] == S->nb[a]) {
                DADE_ASSERT(span_without(T, k) < S->nb[a]);
                split_state ret = s;
                ret.axis = (enum dade_backend_meta_split_axis) k;
                return ret;
            }
        }
    }
    DADE_ABORT("view of permuted tensor not implemented");
}

// op_params[a] holds the position that source dimension a moves to. With parameters {0, 2, 1, 3},
// a split on axis 1 becomes a split on axis 2.
static split_state rule_permute(const rule_input & in) {
    const split_state * src_ss = in.src_ss;
    const auto a = src_ss[0].axis;
    if (dade_backend_meta_axis_is_dim(a)) {
        // Only the first repeat count is carried into the new state, and several segments are
        // merged into one total per device. A segmented source whose first segment repeats is
        // therefore refused.
        DADE_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
        split_state ret = make((enum dade_backend_meta_split_axis) in.tensor->op_params[a]);
        ret.nr[0] = src_ss[0].nr[0];
        return ret;
    }
    if (a == DADE_BACKEND_SPLIT_AXIS_MIRRORED || a == DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
        return src_ss[0];
    }
    DADE_ABORT("fatal error");
}

static split_state rule_transpose(const rule_input & in) {
    const split_state * src_ss = in.src_ss;
    const auto a = src_ss[0].axis;
    if (a == DADE_BACKEND_SPLIT_AXIS_2 || a == DADE_BACKEND_SPLIT_AXIS_3 || a == DADE_BACKEND_SPLIT_AXIS_MIRRORED ||
        a == DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
        return src_ss[0];
    }
    // Dimensions 0 and 1 swap, so the new axis is 1 - a. The limit on segments is the same as for
    // a permutation.
    if (a == DADE_BACKEND_SPLIT_AXIS_0 || a == DADE_BACKEND_SPLIT_AXIS_1) {
        DADE_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
        split_state ret = make((enum dade_backend_meta_split_axis) (1 - (int) a));
        ret.nr[0] = src_ss[0].nr[0];
        return ret;
    }
    DADE_ABORT("fatal error");
}

static split_state rule_pad(const rule_input & in) {
    const split_state * src_ss = in.src_ss;
    const struct dade_tensor * tensor = in.tensor;
    if (dade_backend_meta_axis_is_dim(src_ss[0].axis)) {
        // The two parameters at 2*axis are the padding before and after that dimension. Both must
        // be 0 on the split one, because a device would otherwise pad the edges of its own share,
        // in the middle of the whole tensor.
        DADE_ASSERT(tensor->op_params[2*src_ss[0].axis + 0] == 0);
        DADE_ASSERT(tensor->op_params[2*src_ss[0].axis + 1] == 0);
    }
    return src_ss[0];
}

// Accepts two layouts: source 0 split on axis 2, which gives a result split on axis 1, or
// everything mirrored. Source 3, if present, must be mirrored in both, while source 4 follows the
// split on its axis 0.
static split_state rule_flash_attn(const rule_input & in) {
    const split_state * src_ss = in.src_ss;
    const struct dade_tensor * tensor = in.tensor;
    DADE_ASSERT(tensor->src[3] == nullptr || src_ss[3].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    if (src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_2) {
        // Sources 1 and 2 must be split together or whole together; a mix of the two is refused.
        // When they are split, fill_extents also checks that their shares are in proportion to
        // those of source 0.
        const bool kv_split    = src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_2 && src_ss[2].axis == DADE_BACKEND_SPLIT_AXIS_2;
        const bool kv_mirrored = src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED &&
                                 src_ss[2].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED;
        DADE_ASSERT(kv_split || kv_mirrored);
        DADE_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == DADE_BACKEND_SPLIT_AXIS_0);
        return make(DADE_BACKEND_SPLIT_AXIS_1);
    }
    if (src_ss[0].axis != DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
        // queries that are neither split by head nor whole
        dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_2");
    }
    DADE_ASSERT(src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    DADE_ASSERT(src_ss[2].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    DADE_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
    return make(DADE_BACKEND_SPLIT_AXIS_MIRRORED);
}

// Handles six sources that are either split, the first five on axis 1 and the sixth on axis 0, 1
// or 2, with a result split on axis 0, or all mirrored.
static split_state rule_gated_delta_net(const rule_input & in) {
    const split_state * src_ss = in.src_ss;
    if (src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_1) {
        DADE_ASSERT(src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_1);
        DADE_ASSERT(src_ss[2].axis == DADE_BACKEND_SPLIT_AXIS_1);
        DADE_ASSERT(src_ss[3].axis == DADE_BACKEND_SPLIT_AXIS_1);
        DADE_ASSERT(src_ss[4].axis == DADE_BACKEND_SPLIT_AXIS_1);
        DADE_ASSERT(src_ss[5].axis == DADE_BACKEND_SPLIT_AXIS_2 || src_ss[5].axis == DADE_BACKEND_SPLIT_AXIS_1 ||
                    src_ss[5].axis == DADE_BACKEND_SPLIT_AXIS_0);
        return make(DADE_BACKEND_SPLIT_AXIS_0);
    }
    bool all_mirrored = true;
    for (int i = 0; i < 6; i++) {
        all_mirrored = all_mirrored && src_ss[i].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED;
    }
    if (all_mirrored) {
        return src_ss[0];
    }
    // Sources that reach this point are neither split on axis 1 nor all mirrored, so the check
    // fails and its text names the axis that was expected.
    DADE_ASSERT(src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_1);
    return src_ss[0];
}

// Picks the rule by operator. The rule settles the axis and the repeat count; fill tells the
// caller whether a dimension split still needs its extents derived from the sources. An operator
// without a case aborts with its name.
static split_state apply_rule(const rule_input & in, bool * fill) {
    const struct dade_tensor * T = in.tensor;
    const split_state * src_ss = in.src_ss;
    *fill = true;
    switch (T->op) {
        case DADE_OP_NONE:
            // a view keeps its source's state, extents included
            *fill = false;
            if (T->view_src != NULL) {
                return dade_backend_meta_get_split_state(T->view_src, in.assume_reduced);
            }
            return make(DADE_BACKEND_SPLIT_AXIS_MIRRORED);
        // There are no sources to agree on, so the generic rule would refuse it; every device
        // computes the full result instead.
        case DADE_OP_ARANGE:
            return make(DADE_BACKEND_SPLIT_AXIS_MIRRORED);

        case DADE_OP_SQR: case DADE_OP_SQRT: case DADE_OP_LOG: case DADE_OP_SIN: case DADE_OP_COS:
        case DADE_OP_REPEAT: case DADE_OP_REPEAT_BACK: case DADE_OP_SILU_BACK: case DADE_OP_SCALE:
        case DADE_OP_CLAMP: case DADE_OP_SOFT_MAX: case DADE_OP_SOFT_MAX_BACK: case DADE_OP_LEAKY_RELU:
        case DADE_OP_FILL: case DADE_OP_UNARY: case DADE_OP_OPT_STEP_ADAMW: case DADE_OP_OPT_STEP_SGD:
        case DADE_OP_GLU:
            return rule_generic(in, false);

        case DADE_OP_DUP: case DADE_OP_ACC: case DADE_OP_SUM: case DADE_OP_OUT_PROD: case DADE_OP_SET:
        case DADE_OP_GET_ROWS_BACK: case DADE_OP_DIAG: case DADE_OP_CONV_TRANSPOSE_1D: case DADE_OP_IM2COL:
        case DADE_OP_IM2COL_BACK: case DADE_OP_IM2COL_3D: case DADE_OP_CONV_2D: case DADE_OP_CONV_3D:
        case DADE_OP_CONV_2D_DW: case DADE_OP_CONV_TRANSPOSE_2D: case DADE_OP_POOL_1D: case DADE_OP_POOL_2D:
        case DADE_OP_POOL_2D_BACK: case DADE_OP_UPSCALE: case DADE_OP_PAD_REFLECT_1D: case DADE_OP_ROLL:
        case DADE_OP_TIMESTEP_EMBEDDING: case DADE_OP_TRI: case DADE_OP_FLASH_ATTN_BACK: case DADE_OP_SSM_SCAN:
        case DADE_OP_WIN_PART: case DADE_OP_WIN_UNPART: case DADE_OP_GET_REL_POS: case DADE_OP_ADD_REL_POS:
        case DADE_OP_RWKV_WKV6: case DADE_OP_GATED_LINEAR_ATTN: case DADE_OP_RWKV_WKV7: case DADE_OP_SOLVE_TRI:
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_DSV4_HC_COMB: case DADE_OP_DSV4_HC_PRE: case DADE_OP_DSV4_HC_POST:
#endif
#if DADE_HAS_OP_TOP_K_MASK
        case DADE_OP_TOP_K_MASK:
        case DADE_OP_BLOCK_SCORES:
#endif
        case DADE_OP_MAP_CUSTOM1: case DADE_OP_MAP_CUSTOM2: case DADE_OP_MAP_CUSTOM3: case DADE_OP_CUSTOM:
            // These operators run on split data under no dimension: the sources must agree on a
            // state that is not a dimension split.
            return rule_generic(in, true);

        case DADE_OP_SUM_ROWS: case DADE_OP_CUMSUM: case DADE_OP_MEAN: case DADE_OP_ARGMAX:
        case DADE_OP_COUNT_EQUAL: case DADE_OP_NORM: case DADE_OP_RMS_NORM: case DADE_OP_RMS_NORM_BACK:
        case DADE_OP_GROUP_NORM: case DADE_OP_L2_NORM: case DADE_OP_ARGSORT: case DADE_OP_TOP_K:
        case DADE_OP_CROSS_ENTROPY_LOSS: case DADE_OP_CROSS_ENTROPY_LOSS_BACK:
            // A split along dimension 0 is refused for this group, so a device has complete rows
            // to work on. Any other state of source 0 carries over.
            DADE_ASSERT(src_ss[0].axis != DADE_BACKEND_SPLIT_AXIS_0);
            return src_ss[0];

        case DADE_OP_ADD: case DADE_OP_ADD_ID: case DADE_OP_SUB: case DADE_OP_MUL: case DADE_OP_DIV:
            return rule_arithmetic(in);
        case DADE_OP_CONCAT:
            return rule_concat(in);
        case DADE_OP_MUL_MAT: case DADE_OP_MUL_MAT_ID:
            return rule_mul_mat(in);
        case DADE_OP_CONT: case DADE_OP_RESHAPE:
            return rule_reshape(in);
        case DADE_OP_CPY:
            // For split data the state follows source 0, which may have a different shape from the
            // destination. A destination that is split itself is compared in fill_extents.
            if (dade_backend_meta_axis_is_dim(src_ss[0].axis)) {
                return rule_reshape(in);
            }
            return rule_generic(in, false);
        case DADE_OP_VIEW:
            return rule_view(in);
        case DADE_OP_PERMUTE:
            return rule_permute(in);
        case DADE_OP_TRANSPOSE:
            return rule_transpose(in);
        case DADE_OP_GET_ROWS:
            // Rows are picked by index, so a split inside the rows is harmless as long as each
            // device knows all indices. A split across the rows goes to the generic rule and is
            // refused, since an index could name a row that another device holds.
            if (src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_0 && src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED) {
                return src_ss[0];
            }
            return rule_generic(in, true);
        case DADE_OP_SET_ROWS: {
            auto split_states_equal = [&](const split_state & a, const split_state & b) {
                return states_equal(a, b, in.n_bufs);
            };
            // Rows must not be divided among devices, because an index may point at any of them.
            // Sources 0 and 2 need equal shares so that each device works on matching parts of the
            // rows.
            DADE_ASSERT(src_ss[0].axis != DADE_BACKEND_SPLIT_AXIS_1);
            DADE_ASSERT(src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
            DADE_ASSERT(split_states_equal(src_ss[0], src_ss[2]));
            return src_ss[0];
        }
        case DADE_OP_ROPE: case DADE_OP_ROPE_BACK:
            DADE_ASSERT(src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
            return src_ss[0];
        case DADE_OP_PAD:
            return rule_pad(in);
        case DADE_OP_FLASH_ATTN_EXT:
            return rule_flash_attn(in);
#if DADE_HAS_INDEXER_OPS
        case DADE_OP_LIGHTNING_INDEXER:
            for (int i = 0; i < 4; i++) {
                DADE_ASSERT(src_ss[i].axis == DADE_BACKEND_SPLIT_AXIS_MIRRORED);
            }
            return make(DADE_BACKEND_SPLIT_AXIS_MIRRORED);
#endif
        case DADE_OP_SSM_CONV:
            if (src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_0 && src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_0) {
                return make(DADE_BACKEND_SPLIT_AXIS_1);
            }
            if (src_ss[0].axis == DADE_BACKEND_SPLIT_AXIS_1 && src_ss[1].axis == DADE_BACKEND_SPLIT_AXIS_1) {
                return make(DADE_BACKEND_SPLIT_AXIS_0);
            }
            return rule_generic(in, false);
        case DADE_OP_GATED_DELTA_NET:
            return rule_gated_delta_net(in);
        default:
            break;
    }
    DADE_ABORT("dade op not implemented: %s", dade_op_name(T->op));
}

// Gives a derived dimension split the per-device extents: device j holds the
// same share of the tensor's split dimension as it holds of the first split
// source's split dimension.
static void fill_extents(const struct dade_tensor * tensor, const rule_input & in, split_state & split_state) {
    // The share is E(j) * ne[d] / (src_ne * nr[0]). A source dimension of 4096 shared 1024 and
    // 3072, mapped to a dimension of 32 with one repeat, gives 8 and 24. The first split source
    // sets the extents; the later ones are only checked against them.
    const size_t n_bufs = in.n_bufs;
    const int d = split_state.axis;
    bool first_src_split_by_axis = true;
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        const struct dade_tensor * src = tensor->src[i];
        if (src == NULL || !dade_backend_meta_axis_is_dim(in.src_ss[i].axis)) {
            continue;
        }
        const struct dade_backend_meta_split_state & si = in.src_ss[i];
        const int64_t src_ne = src->ne[si.axis];
        if (first_src_split_by_axis) {
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t sum = dade_backend_meta_split_extent(si, n_bufs, j);
                // The rule may have returned a copy of this source's state, whose old segment
                // extents are still in place. They are cleared so that the total written to the
                // first segment is not counted twice.
                for (uint32_t s = 0; s < si.n_segments && s < DADE_BACKEND_META_MAX_SEGMENTS; s++) {
                    split_state.ne[s * n_bufs + j] = 0;
                }
                const int64_t x = sum * tensor->ne[d];
                // If both the product and the source dimension are 0, the share is 0 and no
                // division takes place.
                if (x != 0 || src_ne != 0) {
                    const int64_t div = src_ne * (int64_t) split_state.nr[0];
                    DADE_ASSERT(div != 0);
                    split_state.ne[j] = x;
                    // A share must come out as a whole number of indices: 3 of 6 mapped to a
                    // dimension of 3 gives 9, which 6 does not divide, and that is fatal instead
                    // of being rounded.
                    DADE_ASSERT(split_state.ne[j] % div == 0);
                    split_state.ne[j] /= div;
                } else {
                    split_state.ne[j] = 0;
                }
            }
            first_src_split_by_axis = false;
        } else {
            DADE_ASSERT(split_state.n_segments == 1);
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t sum = dade_backend_meta_split_extent(si, n_bufs, j);
                // Proportions are compared by cross-multiplication, which avoids a division that
                // might not be exact. A result share of 16 of 32 matches a source share of 4 of 8,
                // since 16 * 8 = 4 * 32.
                DADE_ASSERT(split_state.ne[j]*split_state.nr[0] * tensor->src[i]->ne[in.src_ss[i].axis] == sum * tensor->ne[split_state.axis]);
            }
        }
    }
    // A dimension split that no source shares has nothing to derive its extents from.
    DADE_ASSERT(!first_src_split_by_axis);
}

// ---------------------------------------------------------------------------
// Weights
// ---------------------------------------------------------------------------

static split_state weight_state(const struct dade_tensor * tensor, size_t n_bufs) {
    dade_backend_dev_t dev = dade_backend_buft_get_device(dade_backend_buffer_get_type(tensor->buffer));
    DADE_ASSERT(dade_backend_dev_is_meta(dev));
    const auto * dctx = (const dade_backend_meta_device_context *) dev->context;
    DADE_ASSERT(dctx->get_split_state != NULL);

    // The callback decides how a weight is divided. Its answer is checked below before it is
    // cached and used to derive the states of other tensors.
    split_state ret = dctx->get_split_state(tensor, dctx->get_split_state_ud);

    // the segment count indexes the extents: it must stay inside the record
    DADE_ASSERT(ret.n_segments >= 1 && ret.n_segments <= DADE_BACKEND_META_MAX_SEGMENTS);

    if (dade_backend_meta_axis_is_dim(ret.axis)) {
        // Along dimension 0 elements are stored in blocks of dade_blck_size, and a block cannot be
        // divided between devices. With blocks of 32, shares of 96 and 32 pass, while 100 and 28
        // do not.
        const int64_t granularity = ret.axis == DADE_BACKEND_SPLIT_AXIS_0 ? dade_blck_size(tensor->type) : 1;
        int64_t ne_sum = 0;
        for (uint32_t s = 0; s < ret.n_segments; s++) {
            for (size_t j = 0; j < n_bufs; j++) {
                DADE_ASSERT(ret.ne[s*n_bufs + j] % granularity == 0);
                ne_sum += ret.ne[s*n_bufs + j] * (int64_t) ret.nr[s];
            }
        }
        // Extents times repeats, summed over segments and devices, must cover the dimension
        // exactly, with nothing left over or held twice.
        DADE_ASSERT(ne_sum == tensor->ne[ret.axis]);
    } else if (ret.axis == DADE_BACKEND_SPLIT_AXIS_PARTIAL) {
        DADE_ASSERT(ret.n_segments == 1);
        DADE_ASSERT(ret.nr[0] == 1);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

static std::string extent_list(const split_state & s, size_t n_bufs) {
    // Shows the first segment alone, as extent x repeats, for example "64x4, 64x4". With no
    // devices the result is empty.
    std::string out;
    for (size_t j = 0; j < n_bufs; j++) {
        if (j > 0) {
            out += ", ";
        }
        out += std::to_string(s.ne[j]) + "x" + std::to_string(s.nr[0]);
    }
    return out;
}

static void trace_state(const struct dade_tensor * tensor, const split_state & state, size_t n_bufs) {
    std::string srcs;
    for (int i = 0; i < DADE_MAX_SRC; i++) {
        const struct dade_tensor * src = tensor->src[i];
        if (src == NULL || src == tensor) {
            continue;
        }
        size_t src_bufs = 0;
        split_state ss = make(DADE_BACKEND_SPLIT_AXIS_NONE);
        // Sources are tested before they are asked for their state, because that query is fatal
        // for a tensor that is neither in a meta buffer nor a host view. A debug trace should not
        // stop the program.
        if (src->buffer != NULL && dade_backend_buffer_is_meta(src->buffer)) {
            src_bufs = dade_backend_meta_buffer_ctx(src->buffer)->bufs.size();
            ss = dade_backend_meta_get_split_state(src, true);
        }
        // anything else (a host view, a source not placed yet) shows as NONE
        if (!srcs.empty()) {
            srcs += ", ";
        }
        srcs += std::string(src->name) + "[" + dade_op_name(src->op) + ", " + dade_backend_meta_split_axis_name(ss.axis) +
                ", {" + extent_list(ss, src_bufs) + "}]";
    }
    DADE_LOG_DEBUG("SPLIT_STATE: {%s} -> %s[%s, %s, {%s}]\n", srcs.c_str(), tensor->name, dade_op_name(tensor->op),
                   dade_backend_meta_split_axis_name(state.axis), extent_list(state, n_bufs).c_str());
}

// ---------------------------------------------------------------------------
// Determination
// ---------------------------------------------------------------------------

static split_state meta_split_state(const struct dade_tensor * tensor, bool assume_reduced) {
    dade_backend_buffer_t meta_buf = tensor->buffer;
    DADE_ASSERT(dade_backend_buffer_is_meta(meta_buf));
    dade_backend_meta_buffer_context * ctx = dade_backend_meta_buffer_ctx(meta_buf);
    const size_t n_bufs = ctx->bufs.size();

    // The flag belongs to the key because the two answers can differ: a matrix product over a
    // split dimension is PARTIAL with false and MIRRORED with true.
    const auto key = std::make_pair(tensor, assume_reduced);
    {
        auto it = ctx->split_state_cache.find(key);
        if (it != ctx->split_state_cache.end()) {
            // The key is an address, and the record behind it can change, for instance to another
            // shape or other sources. Comparing the saved bytes detects this.
            if (memcmp(it->second.record, record_of(tensor), sizeof(it->second.record)) == 0) {
                return it->second.state;
            }
            // the record changed: any state derived from it may be stale
            ctx->split_state_cache.clear();
        }
    }

    split_state ret;
    // An empty tensor gets UNKNOWN without consulting a rule or the callback. That passes the
    // check at the end, which rejects NONE alone, but such a tensor cannot serve as a source in
    // the loop below.
    if (dade_nelements(tensor) == 0) {
        ret = make(DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
    } else if (dade_backend_buffer_get_usage(meta_buf) != DADE_BACKEND_BUFFER_USAGE_COMPUTE && tensor->view_src == NULL) {
        ret = weight_state(tensor, n_bufs);
    } else {
        rule_input in;
        in.tensor         = tensor;
        in.n_bufs         = n_bufs;
        in.assume_reduced = assume_reduced;
        for (int i = 0; i < DADE_MAX_SRC; i++) {
            const struct dade_tensor * src = tensor->src[i];
            if (src == NULL || src == tensor) {
                in.src_ss[i] = make(DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
                continue;
            }
            const split_state * src_ss = in.src_ss;
            // Sources are taken as reduced whatever the caller asked for the tensor itself, so a
            // product that still needs summing counts as mirrored for its consumers. A host view
            // comes back as NONE, which passes here and is left to the rule.
            in.src_ss[i] = dade_backend_meta_get_split_state(src, true);
            DADE_ASSERT(src_ss[i].axis != DADE_BACKEND_SPLIT_AXIS_UNKNOWN);
        }
        bool fill = true;
        ret = apply_rule(in, &fill);
        if (fill && dade_backend_meta_axis_is_dim(ret.axis)) {
            fill_extents(tensor, in, ret);
        }
    }

    // the recursion above may have emptied the cache: look the context up again
    dade_backend_meta_split_cache_entry entry;
    entry.state = ret;
    memcpy(entry.record, record_of(tensor), sizeof(entry.record));
    ctx->split_state_cache[key] = entry;

    // Cached answers return earlier, so a state is logged when it is determined, not each time it
    // is asked for.
    if (ctx->debug > 0) {
        trace_state(tensor, ret, n_bufs);
    }
    DADE_ASSERT(ret.axis != DADE_BACKEND_SPLIT_AXIS_NONE);
    return ret;
}

struct dade_backend_meta_split_state dade_backend_meta_get_split_state(const dade_backend_meta_simple_tensor_container & container,
                                                                       const struct dade_tensor * tensor, bool assume_reduced) {
    DADE_UNUSED(container);
    return meta_split_state(tensor, assume_reduced);
}

// A tensor outside meta buffers is accepted only as a host view and gets NONE, which tells the
// caller that no split applies to it.
struct dade_backend_meta_split_state dade_backend_meta_get_split_state(const struct dade_tensor * tensor, bool assume_reduced) {
    if (tensor->buffer != NULL && dade_backend_buffer_is_meta(tensor->buffer)) {
        return meta_split_state(tensor, assume_reduced);
    }
    DADE_ASSERT(dade_backend_meta_is_host_view(tensor));
    return make(DADE_BACKEND_SPLIT_AXIS_NONE);
}

struct dade_backend_meta_split_state dade_backend_meta_transfer_split_state(const struct dade_tensor * tensor) {
    if (tensor->buffer != NULL && dade_backend_buffer_is_meta(tensor->buffer)) {
        // Asking without the reduction keeps PARTIAL visible; with true, a product would read as
        // mirrored before its sum has been written back. The change below affects this copy alone,
        // so the cached state stays PARTIAL and the answer follows the reduced set from call to
        // call.
        split_state s = meta_split_state(tensor, false);
        if (s.axis == DADE_BACKEND_SPLIT_AXIS_PARTIAL &&
            dade_backend_meta_buffer_ctx(tensor->buffer)->reduced.count(tensor) > 0) {
            // summed in place by a graph compute: every device holds the value
            s.axis = DADE_BACKEND_SPLIT_AXIS_MIRRORED;
        }
        return s;
    }
    DADE_ASSERT(dade_backend_meta_is_host_view(tensor));
    return make(DADE_BACKEND_SPLIT_AXIS_NONE);
}
